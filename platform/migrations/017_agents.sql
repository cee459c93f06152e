-- Which model each workspace's agent runs, with the history of earlier
-- assignments and the reason each ended. Rows are never deleted. Applied on
-- every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS agents (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workspace_id   UUID NOT NULL,
    model          TEXT NOT NULL,
    status         TEXT NOT NULL DEFAULT 'active',
    removed_at     TIMESTAMPTZ,
    removal_reason TEXT
);

-- At most one active agent per workspace, also when requests race between
-- their check and their write.
CREATE UNIQUE INDEX IF NOT EXISTS agents_one_active_per_workspace
    ON agents (workspace_id) WHERE status = 'active';
