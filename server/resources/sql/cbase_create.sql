-- Main database (CBASE.FDB) of a new installation: the tables it comes with.
--
-- Run into an empty WIN1251 dialect 3 database:
--   isql-fb -q -bail -i cbase_create.sql localhost:/path/CBASE.FDB
--
-- Only the columns a freshly installed database has are created here. The
-- service's schema upgrade adds its own tables and the newer columns and
-- indexes of these tables at its first start, and it fails when a column it
-- adds is already there, so nothing it adds may appear below.
--
-- Kept simple for the program's own script runner: statements end with a
-- semicolon, except between SET TERM lines where the caret ends them, and
-- comments are whole lines starting with two dashes.

-- Controllers, keyed by the 12-character device id. The network columns
-- (port, nmode, tpn, tdf), the secure mode, key capacity, alarm and the
-- other later columns come with the upgrade.
CREATE TABLE FB_DVS (
  ID          VARCHAR(12) NOT NULL,
  NAME        VARCHAR(100),
  IP          VARCHAR(15),
  REMOTE      SMALLINT,
  STAT        SMALLINT,
  VTYPE       INTEGER,
  VOR         INTEGER,
  VBT         INTEGER,
  VGK         INTEGER,
  VBK         INTEGER,
  WINT        INTEGER,
  FLAG2       INTEGER,
  VTI         INTEGER,
  VTO         INTEGER,
  VTC         INTEGER,
  VSD         INTEGER,
  FLAG1       INTEGER,
  FLAG3       INTEGER,
  FLAG5       INTEGER,
  CFR_B       INTEGER,
  CFR_A1      INTEGER,
  CFR_A2      INTEGER,
  CFR_T1      INTEGER,
  CFR_T2      INTEGER,
  CFR_T       INTEGER,
  VOT         INTEGER,
  LAST_EVN_ID BIGINT,
  LAST_UPD_ID BIGINT,
  REL         SMALLINT,
  CONSTRAINT PK_FB_DVS PRIMARY KEY (ID)
);

-- Event journal. The column order matters: the event archive copies whole
-- rows into tables of the same shape. The key columns (EKEY, EKEYH) are added
-- by the upgrade and so land after USR.
CREATE TABLE FB_EVN (
  ID   BIGINT,
  DT   TIMESTAMP,
  DVS  VARCHAR(12),
  EVN  SMALLINT,
  EVNH SMALLINT,
  UID  VARCHAR(255),
  IDH  BIGINT,
  USR  BIGINT
);

-- Events of one controller by its own running index, also the way to all
-- events of a set of controllers. The upgrade adds the unique index on ID and
-- the one on DT only while this is the table's single index.
CREATE INDEX FB_EVN_IDX2 ON FB_EVN (DVS, IDH);

CREATE SEQUENCE GEN_FB_EVN_ID;

-- Writers never set ID: the database numbers the rows.
SET TERM ^ ;
CREATE TRIGGER FB_EVN_BI FOR FB_EVN ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW.ID IS NULL) THEN
    NEW.ID = GEN_ID(GEN_FB_EVN_ID, 1);
END^
SET TERM ; ^

-- Keys and cards in their old text forms. The numeric code (ID, CID), the
-- key number DN, EXTCODE, the visitor scheme ODO and the migration marker
-- FLAG5 come with the upgrade, which derives ID and CID from INHEX and ACKY.
CREATE TABLE FB_KEY (
  INHEX  VARCHAR(20),
  ACKY   VARCHAR(20),
  GUID   BIGINT,
  FBLOCK SMALLINT,
  EXPD   DATE,
  EXPT   INTEGER,
  FLAG1  SMALLINT,
  FLAG2  SMALLINT,
  FLAG3  SMALLINT,
  FLAG4  SMALLINT,
  DESCR  VARCHAR(255)
);

-- The key migration updates the rows by their hex text.
CREATE INDEX FB_KEY_IDX1 ON FB_KEY (INHEX);

-- Who held which key from when on, keyed by the old nine-character key text.
-- The numeric key code ID and the marker FLAG5 come with the upgrade, which
-- also replaces FB_KEY_H_IDX1 by an index on (ID, USR).
CREATE TABLE FB_KEY_H (
  UID VARCHAR(20),
  USR BIGINT,
  ATT TIMESTAMP
);

CREATE INDEX FB_KEY_H_IDX1 ON FB_KEY_H (UID);

-- People: employees and visitors. The state columns (DIST_*), BALANCE, PHONE,
-- EMAIL and CREATE_DATE come with the upgrade.
CREATE TABLE FB_USR (
  ID        BIGINT,
  TABNUM    VARCHAR(50),
  FNAME     VARCHAR(250),
  LNAME     VARCHAR(250),
  SNAME     VARCHAR(250),
  DOP1      VARCHAR(255),
  DOP2      VARCHAR(255),
  DOP3      VARCHAR(255),
  DOP4      VARCHAR(255),
  WEB_LOGIN VARCHAR(255),
  WEB_PASS  VARCHAR(255),
  PHT       SMALLINT,
  FIO       COMPUTED BY (LNAME || ' ' || FNAME || ' ' || SNAME)
);

-- Operator accounts of the management programs. U_PASS holds the MD5 digest
-- of the password as hex. The device list U_DLIST and the other U_ columns
-- come with the upgrade.
CREATE TABLE FB_UZP (
  U_LOGIN VARCHAR(50),
  U_PASS  VARCHAR(50),
  U_TYPE  SMALLINT
);

-- Access schemes.
CREATE TABLE FB_ODO (
  ID    BIGINT,
  NAME  VARCHAR(250),
  FLAG1 SMALLINT,
  FLAG2 SMALLINT
);

-- Scheme OB grants access at controller KONT.
CREATE TABLE FB_ODO2 (
  OB   BIGINT,
  KONT VARCHAR(12)
);

-- User USERID has scheme TD with the yearly schedules GRAPH1 and GRAPH2 (ids
-- of FB_GRA, 8888 for access at any time) for the years GYEAR1 and GYEAR2,
-- applied to the owner's key number FLAG1.
CREATE TABLE FB_TDG (
  USERID BIGINT,
  TD     BIGINT,
  GYEAR1 INTEGER,
  GRAPH1 BIGINT,
  GYEAR2 INTEGER,
  GRAPH2 BIGINT,
  FLAG1  SMALLINT
);

-- Zone group OB contains controller KONT.
CREATE TABLE FB_GZN2 (
  OB   BIGINT,
  KONT VARCHAR(12)
);

-- Yearly schedules: ID2 is the number the controllers know, PROST the hex
-- data (one byte per day of twelve 31-day months), VYEAR its year.
CREATE TABLE FB_GRA (
  ID    BIGINT,
  ID2   INTEGER,
  PROST VARCHAR(1024),
  VYEAR INTEGER
);

-- Day patterns: number and hex data (one bit per minute).
CREATE TABLE FB_TRG (
  ID2  INTEGER,
  FORK VARCHAR(512)
);

-- Schedules and day patterns of the notification rules, same data as above.
CREATE TABLE FB_GRA_R (
  ID    BIGINT,
  PROST VARCHAR(1024),
  VYEAR INTEGER
);

CREATE TABLE FB_TRG_R (
  ID2  INTEGER,
  FORK VARCHAR(512)
);

-- Change journal written by the client programs and read in ascending ID.
-- ID_UPD names the changed object as text: a number, a key or a device id.
-- The index on ID_UPD comes with the upgrade.
CREATE TABLE FB_UPD (
  ID       BIGINT,
  TYPE_UPD SMALLINT,
  ID_UPD   VARCHAR(50),
  FLAG_UPD SMALLINT
);

CREATE DESCENDING INDEX FB_UPD_IDX2 ON FB_UPD (ID);

-- SMTP account, first row used. The TLS switches come with the upgrade.
CREATE TABLE FB_EML (
  SERVER   VARCHAR(100),
  USERNAME VARCHAR(100),
  PASS     VARCHAR(100),
  PORT     INTEGER,
  FRM      VARCHAR(100),
  ACT      SMALLINT
);

-- Backup schedule. DAYS holds seven 0/1 characters, Monday first.
CREATE TABLE FB_BKP (
  ACT    SMALLINT,
  TIME_H SMALLINT,
  TIME_M SMALLINT,
  PERIOD SMALLINT,
  DAYS   VARCHAR(7),
  DMONTH SMALLINT,
  LASTR  TIMESTAMP
);

-- Commands waiting for a controller's acknowledgement: command code, device,
-- acknowledged flag and time of the request.
CREATE TABLE FB_WTT (
  COMM INTEGER,
  DEV  VARCHAR(12),
  ST   SMALLINT,
  TM   TIMESTAMP
);

-- Departments. SNAME, COLOR and FLAG1 come with the upgrade.
CREATE TABLE FB_POD (
  ID   BIGINT,
  NAME VARCHAR(250)
);

COMMIT;
