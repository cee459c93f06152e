-- Cron schedules of workspaces. No foreign key on workspace_id: a schedule
-- whose workspace row is gone still fires. Applied on every start: keep it
-- re-runnable.
CREATE TABLE IF NOT EXISTS workspace_schedules (
    id                     UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workspace_id           UUID NOT NULL,
    name                   TEXT NOT NULL DEFAULT '',
    cron_expr              TEXT NOT NULL,
    -- Empty means UTC.
    timezone               TEXT NOT NULL DEFAULT 'UTC',
    prompt                 TEXT NOT NULL,
    enabled                BOOLEAN NOT NULL DEFAULT true,
    last_run_at            TIMESTAMPTZ,
    -- A row whose next_run_at is null is never due.
    next_run_at            TIMESTAMPTZ,
    run_count              INTEGER NOT NULL DEFAULT 0,
    last_status            TEXT NOT NULL DEFAULT '',
    last_error             TEXT NOT NULL DEFAULT '',
    consecutive_empty_runs INTEGER NOT NULL DEFAULT 0,
    -- "runtime" (schedules API) or "template" (organisation import).
    source                 TEXT NOT NULL DEFAULT 'runtime',
    created_at             TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at             TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- The organisation importer upserts on this pair.
    UNIQUE (workspace_id, name)
);
-- The scheduler's due query.
CREATE INDEX IF NOT EXISTS workspace_schedules_due_idx
    ON workspace_schedules (enabled, next_run_at);
