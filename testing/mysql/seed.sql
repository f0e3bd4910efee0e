-- Tables the mysql tests read. Loaded once into a fresh database by scripts/mysql-fixture.
-- Tests that write make their own tables; everything here is read-only for them.

-- Every type family the driver maps, with a row of NULLs and a row of edge values.
CREATE TABLE type_families (
  id int NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ti tinyint,
  si smallint,
  mi mediumint,
  i int,
  bi bigint,
  ubi bigint unsigned,
  flag tinyint(1),
  bits bit(10),
  yr year,
  f float,
  d double,
  dc decimal(12,2),
  day date,
  t time,
  dt datetime,
  dt6 datetime(6),
  ts timestamp NULL DEFAULT NULL,
  ch char(3),
  vc varchar(40) COMMENT 'a short label',
  tx text,
  bl blob,
  bin binary(2),
  vb varbinary(10),
  js json,
  en enum('a','b'),
  st set('x','y')
) COMMENT 'one column per type family';
INSERT INTO type_families (ti, si, mi, i, bi, ubi, flag, bits, yr, f, d, dc, day, t, dt, dt6, ts, ch, vc, tx, bl, bin, vb,
                           js, en, st) VALUES
  (-128, -32768, -8388608, 2147483647, 9223372036854775807, 18446744073709551615, 1, b'1000000001', 2024, 1.5, 2.25,
   12.50, '2024-01-02', '03:04:05', '2024-01-02 03:04:05', '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05', 'abc',
   'label', 'line one\nline "two"', x'0aff', x'0aff', x'00ff10', '{"b": 1, "a": [1, 2.5, "x"]}', 'b', 'x,y'),
  (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL),
  (0, 0, 0, -1, -9223372036854775808, 0, 0, b'0', 1999, -0.5, 1e300, -0.01, '1999-12-31', '-838:59:59',
   '1999-12-31 23:59:59', '1999-12-31 23:59:59.5', '1999-12-31 23:59:59', '', '', 'prénom 名前', x'', x'0000', x'',
   '[]', 'a', '');

-- Composite primary key; a NOT NULL datetime cursor with ties.
CREATE TABLE composite_pk (
  tenant_id int NOT NULL,
  id int NOT NULL,
  updated_at datetime NOT NULL,
  name varchar(40),
  PRIMARY KEY (tenant_id, id),
  KEY composite_pk_updated (updated_at)
);
INSERT INTO composite_pk
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20), t(k) AS (SELECT 1 UNION ALL SELECT 2)
SELECT k, i, TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (i DIV 3) MINUTE, CONCAT('row ', k, '/', i) FROM t, n;

-- No primary key at all.
CREATE TABLE no_pk (
  id int NOT NULL,
  updated_at datetime NOT NULL,
  note varchar(10)
);
INSERT INTO no_pk VALUES (1, '2024-01-01 00:00:00', 'a'), (2, '2024-01-01 00:00:00', 'b');

-- Unique indexes of one and of two columns, a unique index on a generated column, a non-unique
-- index, and a nullable cursor.
CREATE TABLE uniq (
  id int NOT NULL PRIMARY KEY,
  code varchar(20) NOT NULL,
  pair_a int NOT NULL,
  pair_b int NOT NULL,
  seq_no bigint NOT NULL,
  maybe_ts datetime NULL,
  lower_code varchar(20) AS (LOWER(code)) VIRTUAL,
  UNIQUE KEY uniq_code (code),
  UNIQUE KEY uniq_pair (pair_a, pair_b),
  UNIQUE KEY uniq_lower (lower_code),
  KEY uniq_seq (seq_no)
);
INSERT INTO uniq (id, code, pair_a, pair_b, seq_no, maybe_ts)
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
SELECT i, CONCAT('C', i), i DIV 2, i, i, NULL FROM n;

-- Foreign keys (one on two columns), checks, generated and auto-increment columns, defaults.
CREATE TABLE parent (
  a int NOT NULL,
  b int NOT NULL,
  label varchar(20),
  PRIMARY KEY (b, a)
);
CREATE TABLE child (
  id bigint NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pa int NOT NULL,
  pb int NOT NULL,
  qty int NOT NULL DEFAULT 1,
  price decimal(10,2) NOT NULL COMMENT 'unit price',
  total decimal(20,2) AS (qty * price) STORED,
  half decimal(20,2) AS (price / 2) VIRTUAL,
  created_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  touched_at datetime NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  status varchar(10) NOT NULL DEFAULT 'new',
  quoted varchar(10) DEFAULT 'it''s',
  literal_null varchar(10) DEFAULT 'NULL',
  note varchar(10) DEFAULT NULL COMMENT '',
  CONSTRAINT child_parent_fk FOREIGN KEY (pb, pa) REFERENCES parent (b, a) ON DELETE CASCADE,
  CONSTRAINT child_price_check CHECK (price >= 0),
  CONSTRAINT child_qty_check CHECK (qty > 0)
);
CREATE TABLE grandchild (
  id int NOT NULL PRIMARY KEY,
  child_id bigint NULL,
  CONSTRAINT grandchild_child_fk FOREIGN KEY (child_id) REFERENCES child (id) ON UPDATE SET NULL ON DELETE RESTRICT
);

-- Incremental extracts: ties on the cursor column, broken by the key.
CREATE TABLE events (
  id bigint NOT NULL PRIMARY KEY,
  updated_at datetime(6) NOT NULL,
  payload varchar(40) NOT NULL,
  KEY events_updated (updated_at)
);
INSERT INTO events
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 103)
SELECT i, TIMESTAMP '2024-03-01 00:00:00' + INTERVAL (i DIV 4) SECOND, CONCAT('event ', i) FROM n;

-- Keys whose values a double cannot hold, and binary keys.
CREATE TABLE wide_keys (
  k decimal(38,0) NOT NULL PRIMARY KEY,
  batch int NOT NULL,
  note varchar(10)
);
INSERT INTO wide_keys
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 23)
SELECT 12345678901234567890123456789000 + i, i DIV 5, CONCAT('w', i) FROM n;
CREATE TABLE byte_keys (
  k varbinary(8) NOT NULL PRIMARY KEY,
  batch int NOT NULL
);
INSERT INTO byte_keys
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
SELECT UNHEX(CONCAT(LPAD(HEX(i * 25), 2, '0'), '00FF')), i DIV 3 FROM n;

-- A unique integer cursor, a unique datetime cursor and a unique date cursor.
CREATE TABLE ticks (
  seq bigint NOT NULL PRIMARY KEY,
  at datetime NOT NULL UNIQUE,
  day date NOT NULL UNIQUE,
  v int
);
INSERT INTO ticks
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7)
SELECT i, TIMESTAMP '2024-05-01 00:00:00' + INTERVAL i HOUR, DATE '2024-05-01' + INTERVAL i DAY, i * 10 FROM n;

-- A timestamp cursor: stored as an instant, shown in the session's zone.
CREATE TABLE instants (
  at timestamp(6) NOT NULL PRIMARY KEY,
  seq int NOT NULL
);
INSERT INTO instants VALUES ('2024-05-01 08:00:00', 1), ('2024-05-01 09:00:00', 2), ('2024-05-01 10:00:00', 3),
  ('2024-05-01 11:00:00', 4), ('2024-05-01 12:00:00', 5);

-- Odd identifiers: backticks, dots, quotes, backslashes, unicode and reserved words.
CREATE TABLE `we``ird.table` (
  `Id` int NOT NULL PRIMARY KEY,
  `sel``ect.col` varchar(10) NOT NULL,
  `it's\back` varchar(10) NOT NULL,
  `prénom` varchar(10) NOT NULL,
  `order` int NOT NULL
);
INSERT INTO `we``ird.table` VALUES (1, 'one', 'a', 'é', 10), (2, 'two', 'b', 'ü', 20), (3, 'three', 'c', '名', 30);

CREATE TABLE empty_table (id int NOT NULL PRIMARY KEY, at datetime NOT NULL);

-- Not base tables: never listed or described.
CREATE VIEW events_view AS SELECT id FROM events;

-- A second database with an odd name.
CREATE DATABASE `odd.db``x`;
CREATE TABLE `odd.db``x`.`Mixed.Case` (id int NOT NULL PRIMARY KEY, label varchar(10) NOT NULL);
INSERT INTO `odd.db``x`.`Mixed.Case` VALUES (1, 'one'), (2, 'two');

ANALYZE TABLE type_families, composite_pk, no_pk, uniq, parent, child, grandchild, events, wide_keys, byte_keys, ticks,
  instants, `we``ird.table`, empty_table, `odd.db``x`.`Mixed.Case`;
