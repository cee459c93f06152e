-- Each workspace's private key-value entries. version counts the writes of a
-- key (1 at insert) so that agents can write conditionally; expired rows stay
-- until a write replaces them or a delete removes them. Applied on every
-- start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS workspace_memory (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- Workspace rows are never deleted, so the reference never blocks removal.
    workspace_id UUID NOT NULL REFERENCES workspaces (id),
    key          TEXT NOT NULL,
    value        JSONB NOT NULL,
    version      BIGINT NOT NULL DEFAULT 1,
    -- NULL: the entry never expires.
    expires_at   TIMESTAMPTZ,
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- The conflict target of the unconditional insert-or-update.
    UNIQUE (workspace_id, key)
);
