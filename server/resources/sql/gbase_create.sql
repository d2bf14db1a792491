-- Second database (GBASE.FDB) of a new installation: photos and the face and
-- fingerprint templates of the terminals.
--
-- Run into an empty WIN1251 dialect 3 database:
--   isql-fb -q -bail -i gbase_create.sql localhost:/path/GBASE.FDB
--
-- The document and car photo tables, the tables of deleted rows and the index
-- on UPH come with the service's schema upgrade and must not exist yet.
--
-- Kept simple for the program's own script runner: statements end with a
-- semicolon and comments are whole lines starting with two dashes.

-- User photos: the image bytes of user USERID (id of FB_USR).
CREATE TABLE UPH (
  USERID BIGINT,
  PHOTO  BLOB SUB_TYPE 0 SEGMENT SIZE 80
);

-- One face image per user and terminal family. ACT 1 marks the faces to be
-- loaded into the terminals.
CREATE TABLE HIKVISION_FACES (
  USERID BIGINT,
  FACE   BLOB SUB_TYPE 0 SEGMENT SIZE 80,
  ACT    SMALLINT
);

CREATE UNIQUE INDEX HIKVISION_FACES_IDX1 ON HIKVISION_FACES (USERID);

CREATE TABLE DAHUA_FACES (
  USERID BIGINT,
  FACE   BLOB SUB_TYPE 0 SEGMENT SIZE 80,
  ACT    SMALLINT
);

CREATE UNIQUE INDEX DAHUA_FACES_IDX1 ON DAHUA_FACES (USERID);

CREATE TABLE TANK_FACES (
  USERID BIGINT,
  FACE   BLOB SUB_TYPE 0 SEGMENT SIZE 80,
  ACT    SMALLINT
);

CREATE UNIQUE INDEX TANK_FACES_IDX1 ON TANK_FACES (USERID);

CREATE TABLE UFACE_FACES (
  USERID BIGINT,
  FACE   BLOB SUB_TYPE 0 SEGMENT SIZE 80,
  ACT    SMALLINT
);

CREATE UNIQUE INDEX UFACE_FACES_IDX1 ON UFACE_FACES (USERID);

-- Fingerprint templates, several per user (FINGERNUM tells the finger).
CREATE TABLE HIKVISION_FINGERS (
  USERID    BIGINT,
  FINGER    BLOB SUB_TYPE 0 SEGMENT SIZE 80,
  FINGERNUM SMALLINT,
  ACT       SMALLINT
);

CREATE INDEX HIKVISION_FINGERS_IDX1 ON HIKVISION_FINGERS (USERID);

COMMIT;
