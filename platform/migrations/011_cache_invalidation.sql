-- Changes to the rows that servers keep answers about in memory are announced
-- on the channel tolvanix_cache, so that every server forgets what a change
-- made stale, whoever made it (another server, a statement typed by hand).
-- The payload is a kind letter, a blank and the workspace id:
--   r  a column that answers are read from (url, name, runtime, budget_limit,
--      monthly_spend) changed
--   s  the status changed (and perhaps the columns above)
--   h  the row was inserted or deleted, or its parent changed: the hierarchy
--   t  a token of the workspace was revoked, moved, rehashed or deleted
-- and "*" alone after a TRUNCATE. Writes that change none of these columns
-- (heartbeat counters, last_used_at of tokens) announce nothing, so they do
-- not queue behind one another for the notification queue. A server checks
-- that the triggers below exist before it trusts its caches. Applied on every
-- start: keep it re-runnable.

CREATE OR REPLACE FUNCTION tolvanix_cache_workspace_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM pg_notify('tolvanix_cache', 'h ' || NEW.id::text);
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('tolvanix_cache', 'h ' || OLD.id::text);
    ELSIF NEW.id IS DISTINCT FROM OLD.id OR NEW.parent_id IS DISTINCT FROM OLD.parent_id THEN
        PERFORM pg_notify('tolvanix_cache', 'h ' || OLD.id::text);
        PERFORM pg_notify('tolvanix_cache', 'h ' || NEW.id::text);
    ELSIF NEW.status IS DISTINCT FROM OLD.status THEN
        PERFORM pg_notify('tolvanix_cache', 's ' || NEW.id::text);
    ELSE
        PERFORM pg_notify('tolvanix_cache', 'r ' || NEW.id::text);
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION tolvanix_cache_token_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('tolvanix_cache', 't ' || OLD.workspace_id::text);
    IF TG_OP = 'UPDATE' AND NEW.workspace_id IS DISTINCT FROM OLD.workspace_id THEN
        PERFORM pg_notify('tolvanix_cache', 't ' || NEW.workspace_id::text);
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION tolvanix_cache_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('tolvanix_cache', '*');
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER workspaces_cache_update
    AFTER UPDATE ON workspaces FOR EACH ROW
    WHEN (NEW.id IS DISTINCT FROM OLD.id
          OR NEW.parent_id IS DISTINCT FROM OLD.parent_id
          OR NEW.status IS DISTINCT FROM OLD.status
          OR NEW.url IS DISTINCT FROM OLD.url
          OR NEW.name IS DISTINCT FROM OLD.name
          OR NEW.runtime IS DISTINCT FROM OLD.runtime
          OR NEW.budget_limit IS DISTINCT FROM OLD.budget_limit
          OR NEW.monthly_spend IS DISTINCT FROM OLD.monthly_spend)
    EXECUTE FUNCTION tolvanix_cache_workspace_change();

CREATE OR REPLACE TRIGGER workspaces_cache_insert_delete
    AFTER INSERT OR DELETE ON workspaces FOR EACH ROW
    EXECUTE FUNCTION tolvanix_cache_workspace_change();

CREATE OR REPLACE TRIGGER workspaces_cache_truncate
    AFTER TRUNCATE ON workspaces FOR EACH STATEMENT
    EXECUTE FUNCTION tolvanix_cache_truncate();

-- A new token makes no remembered answer wrong: only validations that
-- succeeded are kept.
CREATE OR REPLACE TRIGGER workspace_auth_tokens_cache_update
    AFTER UPDATE ON workspace_auth_tokens FOR EACH ROW
    WHEN (NEW.id IS DISTINCT FROM OLD.id
          OR NEW.workspace_id IS DISTINCT FROM OLD.workspace_id
          OR NEW.token_hash IS DISTINCT FROM OLD.token_hash
          OR NEW.revoked_at IS DISTINCT FROM OLD.revoked_at)
    EXECUTE FUNCTION tolvanix_cache_token_change();

CREATE OR REPLACE TRIGGER workspace_auth_tokens_cache_delete
    AFTER DELETE ON workspace_auth_tokens FOR EACH ROW
    EXECUTE FUNCTION tolvanix_cache_token_change();

CREATE OR REPLACE TRIGGER workspace_auth_tokens_cache_truncate
    AFTER TRUNCATE ON workspace_auth_tokens FOR EACH STATEMENT
    EXECUTE FUNCTION tolvanix_cache_truncate();
