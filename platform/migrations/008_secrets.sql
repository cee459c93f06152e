-- Secrets handed to agents as environment variables: one table per
-- workspace key, one for global keys. encrypted_value is what crypto's
-- Encrypt returned and encryption_version says how to open it (0 plain,
-- 1 AES-256-GCM); it has no default so no writer can leave it out.
-- Applied on every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS workspace_secrets (
    -- Workspace rows are never deleted, so the reference never blocks removal.
    workspace_id       UUID NOT NULL REFERENCES workspaces (id),
    key                TEXT NOT NULL,
    encrypted_value    BYTEA NOT NULL,
    encryption_version INTEGER NOT NULL,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (workspace_id, key)
);

-- The global-change restart looks workspaces up by key.
CREATE INDEX IF NOT EXISTS workspace_secrets_key ON workspace_secrets (key);

CREATE TABLE IF NOT EXISTS global_secrets (
    key                TEXT PRIMARY KEY,
    encrypted_value    BYTEA NOT NULL,
    encryption_version INTEGER NOT NULL,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT now()
);
