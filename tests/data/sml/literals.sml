* Values written in a definition: received messages must carry them, and
* they are sent when no tag value replaces them.

Lamp_On: S2F15 W <U1 7 TAG=LAMP>.
Model: S1F2 <A "ABCDEF">.
Alarm_Id: S5F3 W <U4 5>.
Temperatures: S6F1 <F4 1.5 -2.25 TAG=TEMPS>.
Flags: S2F17 <BOOLEAN 1 0 1>.
Ready: S2F19 <BOOLEAN TRUE>.
Empty_Text: S1F6 <L [2] <A ""> <L [0]>>.
No_Value: S1F8 <U2 [2]>.
