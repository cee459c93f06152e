-- One row per workspace; rows are never deleted (removal sets status
-- 'removed'). Applied on every start: keep it re-runnable, and add later
-- columns with ADD COLUMN IF NOT EXISTS.
CREATE TABLE IF NOT EXISTS workspaces (
    id                       UUID PRIMARY KEY,
    name                     TEXT NOT NULL,
    role                     TEXT,
    -- Registration inserts rows without a tier.
    tier                     INTEGER NOT NULL DEFAULT 1,
    runtime                  TEXT,
    awareness_namespace      TEXT,
    status                   TEXT NOT NULL,
    parent_id                UUID REFERENCES workspaces (id),
    url                      TEXT,
    agent_card               JSONB,
    active_tasks             INTEGER NOT NULL DEFAULT 0,
    last_error_rate          DOUBLE PRECISION NOT NULL DEFAULT 0,
    last_sample_error        TEXT,
    uptime_seconds           INTEGER NOT NULL DEFAULT 0,
    current_task             TEXT,
    workspace_dir            TEXT,
    workspace_access         TEXT,
    budget_limit             BIGINT,
    monthly_spend            BIGINT,
    last_heartbeat_at        TIMESTAMPTZ,
    hibernation_idle_minutes INTEGER,
    source_bundle_id         TEXT,
    created_at               TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at               TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Team and access-rule lookups walk the hierarchy by parent.
CREATE INDEX IF NOT EXISTS workspaces_parent_id ON workspaces (parent_id);
