* A message whose list is never closed.
Are_You_There: S1F1 W.
On_Line_Data: S1F2 <L [2] <A "EQ"> <A "1.0">.
