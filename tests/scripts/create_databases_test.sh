#!/usr/bin/env bash
# The databases of a new installation: the tables they come with, the event id
# given by the database, the controller row the service writes, and room for
# every column the schema upgrade adds later.
# Usage: create_databases_test.sh SCRIPTS_DIR
set -euo pipefail
scripts="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
# The server process creates the files, so it needs its way into the folder.
if [ "$(id -u)" -eq 0 ] && id firebird >/dev/null 2>&1; then
  chown firebird:firebird "$dir"
else
  chmod a+rwx "$dir"
fi
export ISC_USER=SYSDBA
export ISC_PASSWORD="${ISC_PASSWORD:-masterkey}"

# A folder the server's user cannot reach: the refusal names the folder and
# the user, and nothing is made.
if [ "$(id -u)" -eq 0 ] && id firebird >/dev/null 2>&1; then
  mkdir -m 700 "$dir/closed"
  if err="$(bash "$scripts/create-databases.sh" "$dir/closed/DB" 2>&1)"; then
    echo "databases were made in a folder the server cannot reach" >&2
    exit 1
  fi
  echo "$err"
  if ! grep -qF "user firebird, which cannot reach the folder $dir/closed/DB" <<<"$err"; then
    echo "MISSING: the refusal names the folder and the user" >&2
    exit 1
  fi
  if [ -n "$(find "$dir/closed" -name '*.FDB')" ]; then
    echo "a database file was left behind" >&2
    exit 1
  fi
  rm -rf "$dir/closed"
else
  echo "skipped: the unreachable folder needs root and the firebird user"
fi

bash "$scripts/create-databases.sh" "$dir"
cbase="localhost:$dir/CBASE.FDB"
gbase="localhost:$dir/GBASE.FDB"

# A second run on the same folder must refuse rather than touch the files.
if bash "$scripts/create-databases.sh" "$dir" 2>/dev/null; then
  echo "second creation in the same folder succeeded" >&2
  exit 1
fi

# Runs SQL from stdin, stops at the first failing statement, prints the
# result lines without the padding isql adds.
sql() {
  isql-fb -q -bail "$1" | sed -e 's/[[:space:]]*$//' -e '/^$/d'
}

failed=0
# The EVN_COL lines of a result joined into one EVN_COLS line.
columns() {
  echo "EVN_COLS=$(sed -n 's/^EVN_COL=//p' <<<"$1" | paste -sd, -)"
}
sql_failed() {
  echo "$1"
  echo "a statement failed, see above" >&2
  exit 1
}
expect() {
  local out="$1" line="$2"
  if grep -qxF "$line" <<<"$out"; then
    echo "ok: $line"
  else
    echo "MISSING: $line" >&2
    failed=1
  fi
}

out="$(sql "$cbase" <<'SQL'
SET HEADING OFF;
-- Columns of the event journal, one line each in position order.
SELECT 'EVN_COL=' || TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS
  WHERE RDB$RELATION_NAME = 'FB_EVN' ORDER BY RDB$FIELD_POSITION;
SELECT 'EVN_NCOLS=' || COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'FB_EVN';
SELECT 'EVN_INDEXES=' || CAST(LIST(TRIM(RDB$INDEX_NAME), ',') AS VARCHAR(1000)) FROM RDB$INDICES
  WHERE RDB$RELATION_NAME = 'FB_EVN';
SELECT 'KEY_H_IDX1=' || COUNT(*) FROM RDB$INDICES
  WHERE RDB$INDEX_NAME = 'FB_KEY_H_IDX1' AND RDB$RELATION_NAME = 'FB_KEY_H';
SELECT 'UPD_IDX2_DESC=' || COALESCE(RDB$INDEX_TYPE, 0) FROM RDB$INDICES
  WHERE RDB$INDEX_NAME = 'FB_UPD_IDX2' AND RDB$RELATION_NAME = 'FB_UPD';
SELECT 'UPD_IDX1=' || COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'FB_UPD_IDX1';
SELECT 'DVS_PK=' || TRIM(s.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS c
  JOIN RDB$INDEX_SEGMENTS s ON s.RDB$INDEX_NAME = c.RDB$INDEX_NAME
  WHERE c.RDB$RELATION_NAME = 'FB_DVS' AND c.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY';

-- Tables the upgrade creates must not be there yet.
SELECT 'UPGRADE_TABLES=' || COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME IN (
  'FB_DO', 'FB_IPC', 'Z_SMS_ASSISTENT', 'SMILART_SERVER', 'SMILART_USRS', 'FB_INM',
  'FB_FAL', 'FB_MIN', 'LINIA_CAMS', 'LINIA_CDV', 'SMARTEC_RDS', 'SMARTEC_DVS',
  'SMARTEC_USR', 'ABBYY_TMPLS', 'FB_NTF', 'FB_HST', 'TRASSIR_CDV', 'TRASSIR_CAMS',
  'FB_CARS', 'FB_CARS_USR', 'FB_CARS_MAKE', 'FB_CARS_MODELS', 'PASSVIS_TMPLS',
  'UNITRONIK', 'UNITRONIK_LOGS', 'FB_GKEY_ODO', 'FB_USR_DEL', 'FB_EVN_ARCH');
-- Tables every part of the service relies on.
SELECT 'DELIVERED_TABLES=' || COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME IN (
  'FB_DVS', 'FB_EVN', 'FB_KEY', 'FB_KEY_H', 'FB_USR', 'FB_UZP', 'FB_ODO', 'FB_ODO2',
  'FB_TDG', 'FB_GZN2', 'FB_GRA', 'FB_TRG', 'FB_GRA_R', 'FB_TRG_R', 'FB_UPD', 'FB_EML',
  'FB_BKP', 'FB_WTT', 'FB_POD');

-- Events are written without an id: the database numbers them.
INSERT INTO fb_evn (dt,dvs,evn,evnh,uid,idh,usr)
  VALUES ('2024-05-10 08:00:00','001122334455',3,0,'00000012ABCD',1,7);
INSERT INTO fb_evn (dt,dvs,evn,evnh,uid,idh,usr)
  VALUES ('2024-05-10 08:01:00','001122334455',101,101,'000000000000',NULL,NULL);
SELECT 'EVN_IDS=' || COUNT(*) || ',' || COUNT(DISTINCT id) FROM fb_evn WHERE id IS NOT NULL;
INSERT INTO fb_evn (id,dt,dvs,evn,evnh,uid,idh,usr)
  VALUES (100000,'2024-05-10 08:02:00','001122334455',5,0,'000000000000',2,0);
SELECT 'EVN_OWN_ID=' || COUNT(*) FROM fb_evn WHERE id = 100000;

-- A new controller as the service writes it, without the columns that only
-- exist after the upgrade.
INSERT INTO fb_dvs (id,name,stat,vtype,vor,vgk,vbk,vti,vto,vtc,vbt,last_upd_id,wint,
    last_evn_id,vsd,flag1,flag2,ip,remote,cfr_b,cfr_t,cfr_t1,cfr_t2,cfr_a1,cfr_a2,vot)
  VALUES ('001122334455','dev_001122334455',0,1,1,3,3,5,5,5,0,0,0,0,1,0,0,'C0A8000A',0,
    0,0,0,0,0,0,0);
SELECT 'DVS_ROW=' || name || ',' || ip || ',' || vsd || ',' || last_evn_id || ',' || last_upd_id
  FROM fb_dvs WHERE id = '001122334455';
COMMIT;
SQL
)" || sql_failed "$out"
echo "$out"
expect "$(columns "$out")" "EVN_COLS=ID,DT,DVS,EVN,EVNH,UID,IDH,USR"
expect "$out" "EVN_NCOLS=8"
expect "$out" "EVN_INDEXES=FB_EVN_IDX2"
expect "$out" "KEY_H_IDX1=1"
expect "$out" "UPD_IDX2_DESC=1"
expect "$out" "UPD_IDX1=0"
expect "$out" "DVS_PK=ID"
expect "$out" "UPGRADE_TABLES=0"
expect "$out" "DELIVERED_TABLES=19"
expect "$out" "EVN_IDS=2,2"
expect "$out" "EVN_OWN_ID=1"
expect "$out" "DVS_ROW=dev_001122334455,C0A8000A,1,0,0"

# The device id is the key: a second row for the same controller is refused.
if sql "$cbase" >/dev/null 2>&1 <<'SQL'
INSERT INTO fb_dvs (id,name) VALUES ('001122334455','again');
COMMIT;
SQL
then
  echo "MISSING: duplicate controller refused" >&2
  failed=1
else
  echo "ok: duplicate controller refused"
fi

# Every column the upgrade adds to these tables must still be missing, or the
# upgrade stops at its ALTER. Running those ALTERs here proves it; afterwards
# the statements of the service must work on the result.
out="$(sql "$cbase" <<'SQL'
SET HEADING OFF;
ALTER TABLE FB_KEY ADD ODO BIGINT;
ALTER TABLE FB_USR ADD DIST_ACT SMALLINT;
ALTER TABLE FB_USR ADD DIST_DES VARCHAR(250);
ALTER TABLE FB_USR ADD DIST_DAT TIMESTAMP;
ALTER TABLE FB_USR ADD BALANCE DECIMAL(8,2);
ALTER TABLE FB_UZP ADD U_SET3 BLOB SUB_TYPE 1 SEGMENT SIZE 4096;
ALTER TABLE FB_DVS ADD FALARM SMALLINT;
ALTER TABLE FB_POD ADD SNAME VARCHAR(50);
ALTER TABLE FB_KEY ADD DN SMALLINT;
ALTER TABLE FB_KEY ADD EXTCODE INTEGER;
ALTER TABLE FB_DVS ADD FLAG9 SMALLINT;
ALTER TABLE FB_DVS ADD TPN SMALLINT;
ALTER TABLE FB_DVS ADD RFID VARCHAR(50);
ALTER TABLE FB_DVS ADD NMODE SMALLINT;
ALTER TABLE FB_DVS ADD PORT INTEGER;
ALTER TABLE FB_UZP ADD U_KEY VARCHAR(20);
ALTER TABLE FB_DVS ADD HST_O SMALLINT, ADD HST_C SMALLINT, ADD  HST_U SMALLINT, ADD THR SMALLINT;
ALTER TABLE FB_DVS ADD TDF SMALLINT;
ALTER TABLE FB_KEY ADD ID BIGINT;
ALTER TABLE FB_KEY ADD CID BIGINT;
ALTER TABLE FB_KEY ADD FLAG5 SMALLINT;
ALTER TABLE FB_KEY_H ADD ID BIGINT;
ALTER TABLE FB_KEY_H ADD FLAG5 SMALLINT;
ALTER TABLE FB_EVN ADD EKEY BIGINT;
ALTER TABLE FB_EVN ADD EKEYH VARCHAR(16);
ALTER TABLE FB_USR ADD PHONE VARCHAR(20);
ALTER TABLE FB_USR ADD EMAIL VARCHAR(50);
ALTER TABLE FB_DVS ADD CFR_PORT SMALLINT;
ALTER TABLE FB_DVS ADD TEMP_SENS VARCHAR(64);
ALTER TABLE FB_DVS ADD MMACOFF SMALLINT;
ALTER TABLE FB_DVS ADD CTR SMALLINT;
ALTER TABLE FB_POD ADD COLOR VARCHAR(30);
ALTER TABLE FB_UZP ADD U_DLIST VARCHAR(4096);
ALTER TABLE FB_DVS ADD GROUP_ID BIGINT;
ALTER TABLE FB_DVS ADD REGKEY VARCHAR(50);
ALTER TABLE FB_DVS ADD LOGIN VARCHAR(100);
ALTER TABLE FB_DVS ADD PASSWORD VARCHAR(100);
ALTER TABLE FB_DVS ADD ASEC VARCHAR(50);
DROP INDEX FB_KEY_H_IDX1;
CREATE INDEX FB_KEY_H_IDX2 ON FB_KEY_H (ID,USR);
CREATE INDEX FB_KEY_IDX2 ON FB_KEY (ID);
CREATE INDEX FB_UPD_IDX1 ON FB_UPD (ID_UPD);
ALTER TABLE FB_DVS ADD KCAP INTEGER;
ALTER TABLE FB_UZP ADD U_DVSR BLOB SUB_TYPE 0 SEGMENT SIZE 80;
ALTER TABLE FB_DVS ADD CFR_B2 SMALLINT;
ALTER TABLE FB_DVS ADD CFR_TD SMALLINT;
ALTER TABLE FB_DVS ADD CFR_TD2 SMALLINT;
ALTER TABLE FB_DVS ADD CFR_PORT2 SMALLINT;
ALTER TABLE FB_EML ADD AUTOTLS SMALLINT DEFAULT 1;
ALTER TABLE FB_EML ADD FULLSSL SMALLINT DEFAULT 1;
ALTER TABLE FB_POD ADD FLAG1 SMALLINT;
ALTER TABLE FB_USR ADD CREATE_DATE TIMESTAMP;
CREATE UNIQUE INDEX FB_EVN_IDX1 ON FB_EVN (ID);
CREATE INDEX FB_EVN_IDX3 ON FB_EVN (DT);
CREATE TABLE FB_GKEY_ODO (ODO BIGINT, KEYID BIGINT);
CREATE TABLE FB_HST (DVS VARCHAR(12), USR BIGINT);
COMMIT;

SELECT 'EVN_COL=' || TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS
  WHERE RDB$RELATION_NAME = 'FB_EVN' ORDER BY RDB$FIELD_POSITION;

-- The controller row as the service writes it once the upgrade is done.
INSERT INTO fb_dvs (id,name,stat,vtype,vor,vgk,vbk,vti,vto,vtc,vbt,last_upd_id,wint,last_evn_id,vsd,flag1,flag2,ip,remote,cfr_b,cfr_b2,cfr_td,cfr_td2,cfr_t,cfr_t1,cfr_t2,cfr_a1,cfr_a2,vot,falarm,flag9,tpn,nmode,port,tdf) VALUES ('0011223344AA','dev_0011223344AA',0,1,1,3,3,5,5,5,0,0,0,0,1,0,0,'C0A8000B',0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,7715,0);
SELECT 'DVS_FULL=' || vsd || ',' || last_evn_id || ',' || last_upd_id || ',' || port
  FROM fb_dvs WHERE id = '0011223344AA';

-- An event with its key, and the holder of that key at the time.
INSERT INTO fb_usr (id,fname,lname,sname,web_login,web_pass) VALUES (7,'Ivan','Petrov','I','ivan','X');
INSERT INTO fb_key_h (uid,usr,att,id) VALUES ('000,01234',7,'2024-01-01 00:00:00',1234);
INSERT INTO fb_key (inhex,acky,guid,fblock,expd,expt,flag1,flag2,flag3,flag4,descr,id,cid,dn,extcode)
  VALUES ('4D2','0-1234',7,0,'1900-01-01',-1,255,0,0,0,'card',1234,1234,1,0);
INSERT INTO fb_odo (id,name,flag1,flag2) VALUES (1,'all',0,0);
INSERT INTO fb_odo2 (ob,kont) VALUES (1,'001122334455');
INSERT INTO fb_gra (id,id2,prost,vyear) VALUES (5,1,'00',2024);
INSERT INTO fb_tdg (userid,td,gyear1,graph1,gyear2,graph2,flag1) VALUES (7,1,2024,8888,2025,5,1);
SELECT 'HOLDER=' || usr FROM (SELECT FIRST 1 usr FROM fb_key_h WHERE id=1234 AND att<'2024-05-10 08:00:00' ORDER by att DESC);
INSERT INTO fb_evn (dt,dvs,evn,evnh,uid,idh,usr,ekey,ekeyh)
  VALUES ('2024-05-10 09:00:00','001122334455',3,0,'0000000004D2',3,7,1234,'00000000000004D2');
SELECT 'EMPLOYEE_EVENTS=' || COUNT(*) FROM (SELECT a.dt,a.evn,a.evnh,a.ekey,a.dvs,c.name,c.vor FROM fb_evn a left join fb_dvs c  on (a.dvs=c.id) WHERE a.dt>'2024-05-09 23:59:59' AND a.dt<'2024-05-11 00:00:00' AND a.usr=7);

-- The key selection of a full upload for the controller.
SELECT 'UPLOAD_KEYS=' || COUNT(*) FROM (SELECT b.fblock, b.id,b.expd,a.gyear1,a.gyear2,c.id2 as gra1,d.id2 as gra2,a.graph1,b.flag1,b.expt, b.flag2, b.flag3, b.flag4, b.cid, b.extcode, b.dn, a.flag1 as dnd  FROM fb_tdg a left join fb_key b on (b.guid=a.userid) left join fb_gra c on (c.id=a.graph1) left join fb_gra d on (d.id=a.graph2) WHERE a.td in (SELECT ob FROM fb_odo2 where kont='001122334455') AND b.fblock=0 AND ((b.flag3=0) or (b.flag3 is null)) AND ((EXTRACT (YEAR FROM b.expd)=1900) OR (b.expd>CURRENT_DATE)));
SELECT 'JOURNAL_KEYS=' || COUNT(*) FROM (select a.fblock, a.expd, a.flag1, a.flag2, a.flag3, a.flag4, a.extcode, a.odo, a.cid, a.expt, b.gyear1, b.gyear2, b.graph1, b.graph2, d.id2 as gr1id, e.id2 as gr2id, a.dn, b.flag1 as dnd from fb_key a left join fb_tdg b ON (b.userid=a.guid) left join fb_odo2 c ON (c.ob=b.td or c.ob=a.odo) left join fb_gra d ON (d.id=b.graph1) left join fb_gra e ON (e.id=b.graph2) WHERE a.flag3+a.guid>0 AND c.kont='001122334455' AND a.id=1234);
SELECT 'VISITOR_KEYS=' || COUNT(*) FROM (SELECT b.id, b.extcode FROM fb_gkey_odo a LEFT JOIN fb_key b ON (b.id=a.keyid) WHERE a.odo in (SELECT ob FROM fb_odo2 where kont='001122334455') AND b.flag3=1 AND b.id is not null);
SELECT 'HOST_KEYS=' || COUNT(*) FROM (SELECT a.id FROM fb_hst b LEFT JOIN fb_key a ON (a.guid=b.usr) WHERE b.dvs='001122334455');

-- Journal, waiting commands, backup schedule and mail account as read and
-- written by the service.
INSERT INTO fb_upd (id,type_upd,id_upd,flag_upd) VALUES (1,3,'000-01234',1);
SELECT 'JOURNAL=' || COUNT(*) FROM (SELECT FIRST 10 id,type_upd,id_upd,flag_upd FROM fb_upd where id>0 ORDER BY id);
INSERT INTO fb_wtt (comm,dev,st,tm) VALUES (27,'001122334455',0,'2000-01-01 00:00:00');
UPDATE fb_wtt SET st=1 WHERE comm=27 and dev='001122334455';
DELETE FROM FB_WTT WHERE DATEDIFF(minute,tm,current_timestamp)>15;
SELECT 'WAITING=' || COUNT(*) FROM fb_wtt;
INSERT INTO fb_bkp (act,time_h,time_m,period,days,dmonth) VALUES (1,3,5,1,'1111100',31);
UPDATE fb_bkp SET lastr='now';
SELECT 'BACKUP_ROWS=' || COUNT(*) FROM fb_bkp where act=1 and time_h=3 and time_m=5;
INSERT INTO FB_EML (server,username,pass,port,frm,act,AutoTLS,FullSSL) VALUES ('smtp.example.org','u','p',25,'a@example.org',0,1,1);
SELECT 'MAIL=' || server || ',' || port || ',' || AutoTLS || ',' || FullSSL FROM FB_EML;
SELECT 'OPERATOR_COLS=' || COUNT(*) FROM (SELECT u_type FROM fb_uzp WHERE UPPER(u_login)='ADMIN' AND UPPER(u_pass)='X');
COMMIT;
SQL
)" || sql_failed "$out"
echo "$out"
expect "$(columns "$out")" "EVN_COLS=ID,DT,DVS,EVN,EVNH,UID,IDH,USR,EKEY,EKEYH"
expect "$out" "DVS_FULL=1,0,0,7715"
expect "$out" "HOLDER=7"
expect "$out" "EMPLOYEE_EVENTS=2"
expect "$out" "UPLOAD_KEYS=1"
expect "$out" "JOURNAL_KEYS=1"
expect "$out" "VISITOR_KEYS=0"
expect "$out" "HOST_KEYS=0"
expect "$out" "JOURNAL=1"
expect "$out" "WAITING=0"
expect "$out" "BACKUP_ROWS=1"
expect "$out" "MAIL=smtp.example.org,25,1,1"
expect "$out" "OPERATOR_COLS=0"

out="$(sql "$gbase" <<'SQL'
SET HEADING OFF;
SELECT 'GBASE_TABLES=' || COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME IN (
  'UPH', 'HIKVISION_FACES', 'DAHUA_FACES', 'TANK_FACES', 'UFACE_FACES', 'HIKVISION_FINGERS');
-- These come with the upgrade.
SELECT 'GBASE_UPGRADE_TABLES=' || COUNT(*) FROM RDB$RELATIONS
  WHERE RDB$RELATION_NAME IN ('UDC', 'CPH', 'UDC_DEL', 'UPH_DEL');
SELECT 'UPH_IDX1=' || COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'UPH_IDX1';

INSERT INTO uph (userid,photo) VALUES (7,'JPEG');
SELECT 'PHOTO=' || CAST(photo AS VARCHAR(10)) FROM uph WHERE userid=7;
INSERT INTO HIKVISION_FACES (userid,face,act) VALUES (7,'F7',1);
INSERT INTO HIKVISION_FACES (userid,face,act) VALUES (8,'F8',0);
SELECT 'FACE_USERS=' || CAST(LIST(userid) AS VARCHAR(1000)) FROM (select userid from HIKVISION_FACES where act=1);
INSERT INTO HIKVISION_FINGERS (userid,finger,fingernum,act) VALUES (7,'A',1,1);
INSERT INTO HIKVISION_FINGERS (userid,finger,fingernum,act) VALUES (7,'B',2,1);
SELECT 'FINGERS=' || userid || ':' || n FROM (SELECT userid, count(finger) AS n FROM HIKVISION_FINGERS WHERE ACT=1 GROUP BY userid);
SELECT 'OTHER_FACES=' || COUNT(*) FROM (
  SELECT face FROM DAHUA_FACES WHERE userid=7 AND act=1 UNION ALL
  SELECT face FROM TANK_FACES WHERE userid=7 AND act=1 UNION ALL
  SELECT face FROM UFACE_FACES WHERE userid=7 AND act=1);
COMMIT;

-- The upgrade's own steps on this database go through.
CREATE TABLE UDC (USERID BIGINT,DOCS BLOB SUB_TYPE 0 SEGMENT SIZE 80);
CREATE TABLE CPH (CARID BIGINT,PHOTO BLOB SUB_TYPE 0 SEGMENT SIZE 80);
CREATE TABLE UDC_DEL (USERID BIGINT,DOCS BLOB SUB_TYPE 0 SEGMENT SIZE 80);
CREATE TABLE UPH_DEL (USERID BIGINT,PHOTO BLOB SUB_TYPE 0 SEGMENT SIZE 80);
CREATE INDEX UPH_IDX1 ON UPH (USERID);
COMMIT;
SELECT 'GBASE_UPGRADED=yes' FROM RDB$DATABASE;
SQL
)" || sql_failed "$out"
echo "$out"
expect "$out" "GBASE_TABLES=6"
expect "$out" "GBASE_UPGRADE_TABLES=0"
expect "$out" "UPH_IDX1=0"
expect "$out" "PHOTO=JPEG"
expect "$out" "FACE_USERS=7"
expect "$out" "FINGERS=7:2"
expect "$out" "OTHER_FACES=0"
expect "$out" "GBASE_UPGRADED=yes"

exit "$failed"
