-- Daily totals of the tokens each workspace's agent reported in its A2A
-- answers; one row per workspace and UTC day. Applied on every start: keep it
-- re-runnable.
CREATE TABLE IF NOT EXISTS workspace_token_usage (
    workspace_id       UUID NOT NULL,
    period_start       TIMESTAMPTZ NOT NULL,
    input_tokens       BIGINT NOT NULL DEFAULT 0,
    output_tokens      BIGINT NOT NULL DEFAULT 0,
    call_count         INTEGER NOT NULL DEFAULT 0,
    estimated_cost_usd DOUBLE PRECISION NOT NULL DEFAULT 0,
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- The conflict target of the insert-or-add.
    UNIQUE (workspace_id, period_start)
);
