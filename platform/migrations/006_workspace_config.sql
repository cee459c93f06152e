-- A workspace's configuration document, at most one per workspace. Creation
-- without any provisioner keeps the requested configuration here for a later
-- start. Applied on every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS workspace_config (
    workspace_id UUID NOT NULL UNIQUE,
    data         JSONB NOT NULL,
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);
