* Lengths between bounds.
Limits: S7F19 W
<L [2]
  <U2 [2..4] TAG=LIMITS>
  <A [1..8] TAG=PPID>
>.
