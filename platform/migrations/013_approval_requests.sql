-- Requests for a human's consent, filed by agents. A row leaves "pending"
-- once, to "approved" or "denied" (decided_by "auto-expired" when the admin
-- listing's sweep denied it); rows are never deleted. Applied on every
-- start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS approval_requests (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- Workspace rows are never deleted, so the reference never blocks removal.
    workspace_id UUID NOT NULL REFERENCES workspaces (id),
    -- task_id and reason are '' when the request names none.
    task_id      TEXT,
    action       TEXT NOT NULL,
    reason       TEXT,
    -- Kept for the record; no route returns it.
    context      JSONB NOT NULL DEFAULT '{}',
    status       TEXT NOT NULL DEFAULT 'pending',
    decided_by   TEXT,
    decided_at   TIMESTAMPTZ,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- A workspace's newest requests.
CREATE INDEX IF NOT EXISTS approval_requests_workspace_created
    ON approval_requests (workspace_id, created_at DESC);
-- The admin listing and its sweep read only pending rows.
CREATE INDEX IF NOT EXISTS approval_requests_pending_created
    ON approval_requests (created_at DESC) WHERE status = 'pending';
