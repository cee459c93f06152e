-- Every stored event, newest read first by the event listing. Rows are only
-- inserted. Applied on every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS structure_events (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    event_type   TEXT NOT NULL,
    -- NULL for an event about no workspace.
    workspace_id UUID,
    payload      JSONB NOT NULL,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS structure_events_created_at
    ON structure_events (created_at DESC);

CREATE INDEX IF NOT EXISTS structure_events_workspace_created_at
    ON structure_events (workspace_id, created_at DESC);
