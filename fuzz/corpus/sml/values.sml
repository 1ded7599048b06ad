Values: S6F11 W
<L
  <B 0x01 0xFF> <BOOLEAN 1 0> <I1 -1> <I2 -2 258> <I4 -1 0x7FFFFFFF>
  <U1 [1..8] TAG=Flags> <U2 [N]> <U4 [3]> <F4 1.0 -2.5e3> <F8 .5 1e-3>
  <J 'text'> <L [0]> <L [3]>
>.
