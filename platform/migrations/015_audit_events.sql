-- The audit ledger: agents' audited operations, each carrying an HMAC over its
-- own fields and its agent's previous HMAC. Writers outside the server add the
-- rows; the server only reads them. Applied on every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS audit_events (
    id                   TEXT NOT NULL DEFAULT gen_random_uuid()::text,
    "timestamp"          TIMESTAMPTZ NOT NULL DEFAULT now(),
    agent_id             TEXT NOT NULL,
    session_id           TEXT NOT NULL,
    operation            TEXT NOT NULL,
    input_hash           TEXT,
    output_hash          TEXT,
    model_used           TEXT,
    human_oversight_flag BOOLEAN NOT NULL DEFAULT false,
    risk_flag            BOOLEAN NOT NULL DEFAULT false,
    -- NULL on the agent's first event.
    prev_hmac            TEXT,
    hmac                 TEXT NOT NULL,
    -- Text, without a reference: the writers name workspaces on their own.
    workspace_id         TEXT NOT NULL,
    -- Ids are the writers' own: unique within a workspace's ledger, which is
    -- all the server ever reads at once.
    PRIMARY KEY (workspace_id, id)
);
-- The query's filter and its (timestamp, id) order.
CREATE INDEX IF NOT EXISTS audit_events_workspace_time
    ON audit_events (workspace_id, "timestamp", id);
CREATE INDEX IF NOT EXISTS audit_events_workspace_agent
    ON audit_events (workspace_id, agent_id, "timestamp", id);
