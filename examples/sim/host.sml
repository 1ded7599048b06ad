* The host side, as `tolva sim --role host` plays it:
*
*     tolva sim host.sml --role host --connect 127.0.0.1:5000
*
* It sends the messages declared E<-H (`tolva demo` sends each once; EVERY
* statements repeat them), answers the equipment's alarms and event reports,
* and recognises the replies it gets.

/* ---- Stream 1: equipment status ---------------------------------------- */

Are_You_There: S1F1 W.

On_Line_Data: S1F2
<L [2]
  <A [0..20] TAG=MDLN>
  <A [0..20] TAG=SOFTREV>
>.

Selected_Status_Request: S1F3 W
<L [3]
  <U4 1001>
  <U4 1002>
  <U4 1003>
>.

Selected_Status_Data: S1F4
<L [N] TAG=SV_LIST
  <U4 [1] TAG=SV>
>.

Establish_Communications: S1F13 W <L [0]>.

Establish_Communications_Ack: S1F14
<L [2]
  <B [1] TAG=COMMACK>
  <L [N]
    <A [0..20] TAG=EQ_TEXT>
  >
>.

/* ---- Stream 2: remote commands ----------------------------------------- */

Host_Command: S2F41 W
<L [2]
  <A "START" TAG=RCMD>
  <L [1]
    <L [2]
      <A "LOTID">
      <A "LOT-0042">
    >
  >
>.

Host_Command_Ack: S2F42
<L [2]
  <B [1] TAG=HCACK>
  <L [N]
    <L [2]
      <A [1..20] TAG=CPNAME>
      <B [1] TAG=CPACK>
    >
  >
>.

/* ---- Stream 5: alarms ----------------------------------------------------- */

Alarm_Report: S5F1 W
<L [3]
  <B [1] TAG=ALCD>
  <U4 [1] TAG=ALID>
  <A [0..120] TAG=ALTX>
>.

Alarm_Ack: S5F2 <B 0 TAG=ACKC5>.

/* ---- Stream 6: event reports -------------------------------------------- */

Event_Report: S6F11 W
<L [3]
  <U4 [1] TAG=DATAID>
  <U4 [1] TAG=CEID>
  <L [N] TAG=REPORTS
    <L [2]
      <U4 [1] TAG=RPTID>
      <L [N] TAG=VALUES
        <U4 [1] TAG=V>
      >
    >
  >
>.

Event_Report_Ack: S6F12 <B 0 TAG=ACKC6>.

/* ---- Stream 10: terminal services --------------------------------------- */

Terminal_Display: S10F3 W
<L [2]
  <B 0 TAG=TID>
  <A "Lot LOT-0042 starts" TAG=TEXT>
>.

Terminal_Display_Ack: S10F4 <B [1] TAG=ACKC10>.

/* ---- What this side sends, and its answers -------------------------------- */

Establish_Communications E<-H.
Are_You_There E<-H.
Selected_Status_Request E<-H.
Host_Command E<-H.
Terminal_Display E<-H.

EVERY 30 SEND Are_You_There.

IF Alarm_Report Alarm_Ack.
IF Event_Report Event_Report_Ack.
