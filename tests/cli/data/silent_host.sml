* A host that recognises alarms and error messages and answers nothing.
Alarm_Report: S5F1 W
<L [3]
  <B [1] TAG=ALCD>
  <U4 [1] TAG=ALID>
  <A [0..120] TAG=ALTX>
>.
Transaction_Timeout: S9F9 <B [10] TAG=MHEAD>.
