* First draft of the tool's messages.

Are_You_There: S1F1 W.

On_Line_Data: S1F2
<L [2]
  <A TAG=MDLN>
  <A "REV01" TAG=SOFTREV>
>.
