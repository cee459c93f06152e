-- Chat channels: one platform account bound to one workspace. Sealed keys
-- of channel_config hold "ec1:" texts when a key is configured. Applied on
-- every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS workspace_channels (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workspace_id    UUID NOT NULL REFERENCES workspaces (id),
    channel_type    TEXT NOT NULL,
    channel_config  JSONB NOT NULL DEFAULT '{}'::jsonb,
    enabled         BOOLEAN NOT NULL DEFAULT true,
    allowed_users   JSONB NOT NULL DEFAULT '[]'::jsonb,
    last_message_at TIMESTAMPTZ,
    message_count   INTEGER NOT NULL DEFAULT 0,
    -- Limit on message_count for manual sends; nothing in the server sets it.
    channel_budget  INTEGER,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- A workspace has at most one channel per platform.
    UNIQUE (workspace_id, channel_type)
);
-- The reloads and broadcasts read only enabled rows.
CREATE INDEX IF NOT EXISTS workspace_channels_enabled_idx
    ON workspace_channels (workspace_id) WHERE enabled;
