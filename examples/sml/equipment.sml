* Messages of a small etch tool and its host.
*
* Each definition is the format a message must have; TAG=NAME binds an item
* to a tag, through which the application reads what was received and
* supplies what is sent. [N] is any number of elements, [a..b] between a and
* b, [n] exactly n; values written in a definition must be received as
* written and are sent when the tag holds no value.

/* ---- Stream 1: equipment status ---------------------------------------- */

Are_You_There: S1F1 W.

On_Line_Data: S1F2
<L [2]
  <A [0..20] TAG=MDLN>          * equipment model
  <A [0..20] TAG=SOFTREV>       * software revision
>.

Selected_Status_Request: S1F3 W
<L [N] TAG=SVID_LIST
  <U4 [1] TAG=SVID>
>.

Selected_Status_Data: S1F4
<L [N] TAG=SV_LIST
  <U4 [1] TAG=SV>
>.

Establish_Communications: S1F13 W
<L [2]
  <A [0..20] TAG=MDLN>
  <A [0..20] TAG=SOFTREV>
>.

Establish_Communications_Ack: S1F14
<L [2]
  <B [1] TAG=COMMACK>
  <L [2]
    <A [0..20] TAG=MDLN>
    <A [0..20] TAG=SOFTREV>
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

Host_Command_Ack: S2F42
<L [2]
  <B [1] 0 TAG=HCACK>
  <L [0]>
>.

/* ---- Stream 5: alarms ----------------------------------------------------- */

Alarm_Report: S5F1 W
<L [3]
  <B [1] TAG=ALCD>
  <U4 [1] TAG=ALID>
  <A [0..120] TAG=ALTX>
>.

Alarm_Ack: S5F2 <B [1] 0 TAG=ACKC5>.

/* ---- Stream 6: event reports -------------------------------------------- */

* One event with its reports: each report has an ID and a list of values.
* The Nth occurrence of RPTID and of VALUES belong to the Nth report; the
* values of all reports follow each other in V.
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

Event_Report_Ack: S6F12 <B [1] 0 TAG=ACKC6>.

/* ---- Who sends what, and the replies a simulator gives ------------------- */

Are_You_There E<-H.
On_Line_Data E->H.
Host_Command E<-H.
Event_Report E->H.

IF Are_You_There On_Line_Data.
IF Establish_Communications Establish_Communications_Ack.
IF Host_Command Host_Command_Ack.
IF Alarm_Report Alarm_Ack.
IF Event_Report Event_Report_Ack.
