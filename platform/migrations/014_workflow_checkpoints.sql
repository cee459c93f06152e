-- The completed steps of agents' workflows, one row per step: recording a
-- step again replaces its index and payload and keeps its id. Applied on
-- every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS workflow_checkpoints (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- Workspace rows are never deleted, so the reference never blocks removal.
    workspace_id UUID NOT NULL REFERENCES workspaces (id),
    workflow_id  TEXT NOT NULL,
    step_name    TEXT NOT NULL,
    step_index   INTEGER NOT NULL DEFAULT 0,
    completed_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- JSON null when the step was recorded without a payload.
    payload      JSONB,
    -- The conflict target of the insert-or-update; also serves the reads of
    -- one workflow.
    UNIQUE (workspace_id, workflow_id, step_name)
);
