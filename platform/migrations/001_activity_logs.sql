-- Per-workspace journal of A2A exchanges, agent reports, delegations, cron
-- runs and global memory writes. Applied on every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS activity_logs (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workspace_id    UUID NOT NULL,
    activity_type   TEXT NOT NULL,
    source_id       TEXT,
    target_id       TEXT,
    method          TEXT,
    summary         TEXT,
    request_body    JSONB,
    response_body   JSONB,
    duration_ms     INTEGER,
    status          TEXT,
    error_detail    TEXT,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    idempotency_key TEXT
);

-- Delegation settles concurrent requests on this: one row per key and workspace.
CREATE UNIQUE INDEX IF NOT EXISTS activity_logs_workspace_idempotency_key
    ON activity_logs (workspace_id, idempotency_key)
    WHERE idempotency_key IS NOT NULL;

CREATE INDEX IF NOT EXISTS activity_logs_workspace_created_at
    ON activity_logs (workspace_id, created_at);
