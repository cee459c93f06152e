-- A workspace's linked repository in the artifacts service. Applied on every
-- start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS workspace_artifacts (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workspace_id UUID NOT NULL REFERENCES workspaces (id),
    cf_repo_name TEXT NOT NULL,
    cf_namespace TEXT NOT NULL,
    remote_url   TEXT,
    description  TEXT,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- One link per workspace, even when two creates race past the link check.
    UNIQUE (workspace_id)
);
