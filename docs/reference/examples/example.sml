* Messages of the reference examples.

Are_You_There: S1F1 W.

On_Line_Data: S1F2
<L [2]
  <A [0..20] TAG=MDLN>
  <A [0..20] TAG=SOFTREV>
>.

Event_Report: S6F11 W
<L [3]
  <U4 [1] TAG=DATAID>
  <U4 [1] TAG=CEID>
  <F4 [1] TAG=TEMPERATURE>
>.

Event_Report_Ack: S6F12
<B [1] TAG=ACKC6>.

IF Are_You_There On_Line_Data.
EVERY 60 SEND Are_You_There.
