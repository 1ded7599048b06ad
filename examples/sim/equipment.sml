* The equipment side of a small etch tool, as `tolva sim --role equipment`
* plays it:
*
*     tolva sim equipment.sml --role equipment --listen 5000
*
* Each definition is the format a message must have; TAG=NAME binds an item
* to a tag. A received message is recognised against the formats and its
* values stored into the tags; the IF rules say what the simulator answers,
* and a reply is built from its format and the tag values (values written in
* a definition are sent when the tag holds none).

/* ---- Stream 1: equipment status ---------------------------------------- */

Are_You_There: S1F1 W.

On_Line_Data: S1F2
<L [2]
  <A "TOLVA-EQ" TAG=MDLN>
  <A "2.3.5" TAG=SOFTREV>
>.

Selected_Status_Request: S1F3 W
<L [N] TAG=SVID_LIST
  <U4 [1] TAG=SVID>
>.

* The simulated equipment reports each variable with its own ID as its
* value: the reply is built from the tags that the request filled.
Selected_Status_Data: S1F4
<L [N] TAG=SVID_LIST
  <U4 [1] TAG=SVID>
>.

Establish_Communications: S1F13 W
<L [N] TAG=HOST_ID
  <A [0..20] TAG=HOST_TEXT>
>.

Establish_Communications_Ack: S1F14
<L [2]
  <B 0 TAG=COMMACK>
  <L [2]
    <A "TOLVA-EQ" TAG=MDLN>
    <A "2.3.5" TAG=SOFTREV>
  >
>.

/* ---- Stream 2: remote commands ----------------------------------------- */

Host_Command: S2F41 W
<L [2]
  <A [1..20] TAG=RCMD>
  <L [N] TAG=CPS
    <L [2]
      <A [1..20] TAG=CPNAME>
      <A [0..40] TAG=CPVAL>
    >
  >
>.

Host_Command_Done: S2F42
<L [2]
  <B 0>
  <L [0]>
>.

Host_Command_Rejected: S2F42
<L [2]
  <B 1>
  <L [0]>
>.

/* ---- Stream 5: alarms ----------------------------------------------------- */

Alarm_Report: S5F1 W
<L [3]
  <B 0x84 TAG=ALCD>
  <U4 1001 TAG=ALID>
  <A "CHAMBER PRESSURE HIGH" TAG=ALTX>
>.

Alarm_Ack: S5F2 <B [1] TAG=ACKC5>.

/* ---- Stream 6: event reports -------------------------------------------- */

Event_Report: S6F11 W
<L [3]
  <U4 1 TAG=DATAID>
  <U4 4001 TAG=CEID>
  <L [1]
    <L [2]
      <U4 10 TAG=RPTID>
      <L [2]
        <U4 300>
        <U4 42>
      >
    >
  >
>.

Event_Report_Ack: S6F12 <B [1] TAG=ACKC6>.

/* ---- Stream 10: terminal services --------------------------------------- */

Terminal_Display: S10F3 W
<L [2]
  <B [1] TAG=TID>
  <A [0..120] TAG=TEXT>
>.

Terminal_Display_Ack: S10F4 <B 0 TAG=ACKC10>.

/* ---- What this side sends, and its answers -------------------------------- */

Alarm_Report E->H.
Event_Report E->H.

* Error replies: S9F1 unknown device ID, S9F3 unknown stream, S9F5 unknown
* function, S9F7 a message no format matches, S9F9 no reply within T3.
ENABLE S9F1.
ENABLE S9F3.
ENABLE S9F5.
ENABLE S9F7.
ENABLE S9F9.

EVERY 60 SEND Event_Report.

IF Are_You_There On_Line_Data.
IF Selected_Status_Request Selected_Status_Data.
IF Establish_Communications Establish_Communications_Ack.
IF Host_Command (RCMD = <A [5] "START">) Host_Command_Done.
IF Host_Command (RCMD = <A [4] "STOP">) Host_Command_Done.
IF Host_Command Host_Command_Rejected.
IF Terminal_Display Terminal_Display_Ack.
