-- Canvas state: the one saved pan and zoom of the canvas, and each
-- workspace's position on it. Applied on every start: keep it re-runnable.
CREATE TABLE IF NOT EXISTS canvas_viewport (
    -- Always 00000000-0000-0000-0000-000000000001: the table holds one row.
    id       UUID PRIMARY KEY,
    x        DOUBLE PRECISION NOT NULL DEFAULT 0,
    y        DOUBLE PRECISION NOT NULL DEFAULT 0,
    zoom     DOUBLE PRECISION NOT NULL DEFAULT 1,
    saved_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- At most one row per workspace; a workspace without one sits at (0, 0).
CREATE TABLE IF NOT EXISTS canvas_layouts (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workspace_id UUID NOT NULL UNIQUE,
    x            DOUBLE PRECISION NOT NULL DEFAULT 0,
    y            DOUBLE PRECISION NOT NULL DEFAULT 0,
    collapsed    BOOLEAN NOT NULL DEFAULT false
);
