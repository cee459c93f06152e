-- Plugins an organisation's workspaces may install; an organisation without
-- rows allows every plugin. org_id is a workspace id, with no foreign key:
-- rows of removed workspaces stay. Applied on every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS org_plugin_allowlist (
    org_id      UUID NOT NULL,
    plugin_name TEXT NOT NULL,
    enabled_by  TEXT NOT NULL,
    enabled_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (org_id, plugin_name)
);
