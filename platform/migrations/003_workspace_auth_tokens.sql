-- Workspace bearer tokens, stored only as the SHA-256 of their text. One row
-- per token ever issued; revocation sets revoked_at. Applied on every start:
-- keep it re-runnable.
CREATE TABLE IF NOT EXISTS workspace_auth_tokens (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workspace_id UUID NOT NULL REFERENCES workspaces (id),
    token_hash   BYTEA NOT NULL,
    prefix       TEXT NOT NULL,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_used_at TIMESTAMPTZ,
    revoked_at   TIMESTAMPTZ
);

-- Every authenticated request looks its token up by hash.
CREATE INDEX IF NOT EXISTS workspace_auth_tokens_token_hash
    ON workspace_auth_tokens (token_hash);

-- Live-token checks and counts per workspace.
CREATE INDEX IF NOT EXISTS workspace_auth_tokens_live_by_workspace
    ON workspace_auth_tokens (workspace_id)
    WHERE revoked_at IS NULL;

-- Whether a workspace has ever held a token, revoked ones included.
CREATE INDEX IF NOT EXISTS workspace_auth_tokens_by_workspace
    ON workspace_auth_tokens (workspace_id);
