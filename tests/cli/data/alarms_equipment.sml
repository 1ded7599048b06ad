* An equipment that reports an alarm every second and sends S9F9 when the
* host leaves one unanswered.
Alarm_Report: S5F1 W
<L [3]
  <B 0x84 TAG=ALCD>
  <U4 1001 TAG=ALID>
  <A "CHAMBER PRESSURE HIGH" TAG=ALTX>
>.
Alarm_Ack: S5F2 <B [1] TAG=ACKC5>.

Alarm_Report E->H.
ENABLE S9F9.
EVERY 1 SEND Alarm_Report.
