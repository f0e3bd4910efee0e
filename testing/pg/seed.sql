-- Tables the pg tests read. Loaded once into a fresh database by scripts/pg-fixture.
-- Tests that write make their own temporary tables; everything here is read-only for them.

-- Every type family the driver maps, with a row of NULLs.
CREATE TABLE type_families (
  id serial PRIMARY KEY,
  small smallint,
  i integer,
  big bigint,
  flag boolean,
  r real,
  d double precision,
  n numeric(12,2),
  n_free numeric,
  day date,
  t time,
  ttz time with time zone,
  ts timestamp,
  tz timestamp with time zone,
  u uuid,
  vc varchar(40),
  tx text,
  js jsonb,
  arr integer[],
  raw bytea
);
COMMENT ON TABLE type_families IS 'one column per type family';
COMMENT ON COLUMN type_families.vc IS 'a short label';
INSERT INTO type_families (small, i, big, flag, r, d, n, n_free, day, t, ttz, ts, tz, u, vc, tx, js, arr, raw) VALUES
  (-32768, 2147483647, 9223372036854775807, true, 1.5, 2.25, 12.50, 123456789012345678901234567890.123456789,
   '2024-01-02', '03:04:05', '03:04:05+02', '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05+00',
   'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'label', 'line one
line "two"', '{"b": 1, "a": [1, 2.5, "x"]}', '{1,2,3}', '\x0aff'),
  (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (0, -1, -9223372036854775808, false, 'NaN', 'Infinity', -0.01, 0, '1999-12-31', '23:59:59.999999', '00:00:00-05',
   '1999-12-31 23:59:59', '1999-12-31 23:59:59.5-08', '00000000-0000-0000-0000-000000000000', '', '', 'null', '{}', '\x');

-- Composite primary key; a NOT NULL timestamp cursor with ties.
CREATE TABLE composite_pk (
  tenant_id integer NOT NULL,
  id integer NOT NULL,
  updated_at timestamp NOT NULL,
  name text,
  PRIMARY KEY (tenant_id, id)
);
INSERT INTO composite_pk
SELECT t, i, timestamp '2024-01-01 00:00:00' + ((i / 3) * interval '1 minute'), 'row ' || t || '/' || i
FROM generate_series(1, 2) t, generate_series(1, 20) i;

-- No primary key at all.
CREATE TABLE no_pk (
  id integer NOT NULL,
  updated_at timestamptz NOT NULL,
  note text
);
INSERT INTO no_pk VALUES (1, '2024-01-01 00:00:00+00', 'a'), (2, '2024-01-01 00:00:00+00', 'b');

-- Unique and partial unique indexes, included columns, an expression index, a nullable cursor.
CREATE TABLE uniq (
  id integer PRIMARY KEY,
  code text NOT NULL UNIQUE,
  part_key integer NOT NULL,
  incl_key integer NOT NULL,
  expr_key text NOT NULL,
  maybe_ts timestamptz,
  seq_no bigint NOT NULL
);
CREATE UNIQUE INDEX uniq_part_key_live ON uniq (part_key) WHERE id > 100;
CREATE UNIQUE INDEX uniq_incl_key ON uniq (incl_key) INCLUDE (expr_key);
CREATE UNIQUE INDEX uniq_expr_key ON uniq (lower(expr_key));
CREATE INDEX uniq_code_hash ON uniq USING hash (code);
INSERT INTO uniq SELECT i, 'c' || i, i / 2, i, 'e' || i, NULL, i FROM generate_series(1, 10) i;

-- A unique index left invalid (as a failed CREATE UNIQUE INDEX CONCURRENTLY leaves it): it no
-- longer holds, and the rows below repeat its key.
CREATE TABLE stale_uniq (id integer PRIMARY KEY, stale_key integer NOT NULL);
CREATE UNIQUE INDEX stale_uniq_key ON stale_uniq (stale_key);
UPDATE pg_index SET indisvalid = false, indisready = false WHERE indexrelid = 'stale_uniq_key'::regclass;
INSERT INTO stale_uniq SELECT i, i / 2 FROM generate_series(1, 10) i;

-- Foreign keys (one on two columns), checks, generated and identity columns, a dropped column.
CREATE TABLE parent (
  a integer NOT NULL,
  b integer NOT NULL,
  label text,
  PRIMARY KEY (b, a)
);
CREATE TABLE child (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  pa integer NOT NULL,
  pb integer NOT NULL,
  tenant_id integer,
  qty integer NOT NULL DEFAULT 1 CHECK (qty > 0),
  price numeric(10,2) NOT NULL,
  total numeric GENERATED ALWAYS AS (qty * price) STORED,
  gone text,
  CONSTRAINT child_parent_fk FOREIGN KEY (pb, pa) REFERENCES parent (b, a) ON DELETE CASCADE,
  CONSTRAINT child_price_check CHECK (price >= 0)
);
ALTER TABLE child DROP COLUMN gone;
COMMENT ON COLUMN child.price IS 'unit price';
CREATE TABLE grandchild (
  id integer PRIMARY KEY,
  child_id bigint REFERENCES child (id) ON UPDATE SET NULL ON DELETE RESTRICT
);

-- Odd identifiers: quotes, dots and mixed case in schema, table and column names.
CREATE SCHEMA "Odd.Schema";
CREATE TABLE "Odd.Schema"."Mixed""Case.Table" (
  "Id" integer PRIMARY KEY,
  "we""ird.col" text NOT NULL,
  "UpdatedAt" timestamptz NOT NULL
);
INSERT INTO "Odd.Schema"."Mixed""Case.Table" VALUES
  (1, 'one', '2024-01-01 00:00:00+00'), (2, 'two', '2024-01-01 00:00:00+00'), (3, 'three', '2024-01-02 00:00:00+00');

-- Incremental extracts: ties on the cursor column, broken by the key.
CREATE TABLE events (
  id bigint PRIMARY KEY,
  updated_at timestamptz NOT NULL,
  payload text NOT NULL
);
INSERT INTO events
SELECT i, timestamptz '2024-03-01 00:00:00+00' + ((i / 4) * interval '1 second'), 'event ' || i
FROM generate_series(1, 103) i;

-- Keys whose values a double cannot hold, and a key whose type name needs quoting.
CREATE TYPE "Odd""Key" AS ENUM ('k01', 'k02', 'k03', 'k04', 'k05', 'k06', 'k07', 'k08', 'k09', 'k10');
CREATE TABLE wide_keys (
  k numeric(38,0) PRIMARY KEY,
  batch integer NOT NULL,
  note text
);
INSERT INTO wide_keys
SELECT 12345678901234567890123456789000 + i, i / 5, 'w' || i FROM generate_series(1, 23) i;
CREATE TABLE odd_keys (
  k "Odd""Key" PRIMARY KEY,
  batch integer NOT NULL
);
INSERT INTO odd_keys SELECT ('k' || lpad(i::text, 2, '0'))::"Odd""Key", i / 3 FROM generate_series(1, 10) i;

-- A unique integer cursor and a unique timestamp cursor.
CREATE TABLE ticks (
  seq bigint PRIMARY KEY,
  at timestamptz NOT NULL UNIQUE,
  v integer
);
INSERT INTO ticks SELECT i, timestamptz '2024-05-01 00:00:00+00' + i * interval '1 hour', i * 10 FROM generate_series(1, 7) i;

-- A column named like the readers' row alias.
CREATE TABLE shadow (id integer PRIMARY KEY, sub jsonb NOT NULL);
INSERT INTO shadow VALUES (1, '{"id": 99}');

-- Wall-clock cursor values across the hour that New York skips on 2024-03-10 (02:00-03:00).
CREATE TABLE wall_clock (at timestamp NOT NULL PRIMARY KEY, seq integer NOT NULL);
INSERT INTO wall_clock VALUES ('2024-03-10 01:30', 1), ('2024-03-10 02:30', 2), ('2024-03-10 03:15', 3),
  ('2024-03-10 03:45', 4), ('2024-03-10 04:00', 5);

-- Values past a double's range and a jsonb nested deeper than channel frames may be.
CREATE TABLE extreme_values (id integer PRIMARY KEY, n numeric NOT NULL, js jsonb);
INSERT INTO extreme_values VALUES
  (1, 1e400, (repeat('[', 130) || '1' || repeat(']', 130))::jsonb),
  (2, -1e400, '{"a": [1, "x y"]}'),
  (3, 1e-400, 'null'),
  (4, -1.5, NULL);

-- Tie-breakers of array and composite types.
CREATE TYPE key_pair AS (a integer, b integer);
CREATE DOMAIN key_list AS integer[];
CREATE TABLE array_keys (k integer[] PRIMARY KEY, batch integer NOT NULL);
INSERT INTO array_keys SELECT ARRAY[i, i + 1], i / 2 FROM generate_series(1, 6) i;
CREATE TABLE composite_keys (k key_pair PRIMARY KEY, batch integer NOT NULL);
INSERT INTO composite_keys SELECT ROW(i, i + 1)::key_pair, i / 2 FROM generate_series(1, 6) i;
CREATE TABLE domain_keys (k key_list PRIMARY KEY, batch integer NOT NULL);
INSERT INTO domain_keys SELECT ARRAY[i]::key_list, i / 2 FROM generate_series(1, 6) i;

CREATE TABLE empty_table (id integer PRIMARY KEY, at timestamptz NOT NULL);

-- Not ordinary tables: never listed or described.
CREATE VIEW events_view AS SELECT id FROM events;
CREATE MATERIALIZED VIEW events_mat AS SELECT id FROM events;
CREATE TABLE parted (id integer NOT NULL, at date NOT NULL) PARTITION BY RANGE (at);
CREATE TABLE parted_2024 PARTITION OF parted FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');

ANALYZE;
