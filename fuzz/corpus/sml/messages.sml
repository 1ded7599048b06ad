* Messages of every form
S1F1 W.
S1F2 <L [2] <A [6] "MODEL1" TAG=MDLN> <A "REV1" TAG=SOFTREV>>.
Are_You_There: S1F1 W.
'Host Command': s2f41 W
<L [2]
  <A "START" TAG=RCMD>
  <L [N]
    <L [2] <A "LotID"> <A [N] TAG=LotValue>>
  >
>.
