-- Agents' free-text memories in three scopes (LOCAL, TEAM, GLOBAL). Rows are
-- only inserted and deleted; content_tsv follows content by itself so that no
-- writer can forget it. Applied on every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS agent_memories (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- Workspace rows are never deleted, so the reference never blocks removal.
    workspace_id UUID NOT NULL REFERENCES workspaces (id),
    content      TEXT NOT NULL,
    scope        TEXT NOT NULL CHECK (scope IN ('LOCAL', 'TEAM', 'GLOBAL')),
    namespace    TEXT NOT NULL DEFAULT 'general',
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    content_tsv  TSVECTOR GENERATED ALWAYS AS (to_tsvector('english', content)) STORED
);

CREATE INDEX IF NOT EXISTS agent_memories_workspace_idx
    ON agent_memories (workspace_id, created_at DESC);
CREATE INDEX IF NOT EXISTS agent_memories_scope_idx ON agent_memories (scope, created_at DESC);
CREATE INDEX IF NOT EXISTS agent_memories_tsv_idx ON agent_memories USING GIN (content_tsv);

-- The embedding column needs the vector extension; a server without it starts
-- all the same and simply never searches by vector.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'vector') THEN
    BEGIN
      CREATE EXTENSION IF NOT EXISTS vector;
      ALTER TABLE agent_memories ADD COLUMN IF NOT EXISTS embedding vector(1536);
    EXCEPTION WHEN insufficient_privilege THEN
      RAISE NOTICE 'agent_memories: vector extension not installable, no embedding column';
    END;
  END IF;
END
$$;
