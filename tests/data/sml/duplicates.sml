* Definitions that share a name or a stream and function.

* Two definitions named S1F1: the name finds the second, a received S1F1 W
* is compared with both in file order.
S1F1 W.
S1F1 W <L [0]>.

* Same stream, function and W-bit: the alarm code tells them apart.
Door_Open: S5F1 W
<L [3]
  <B 0x80 TAG=ALCD>
  <U4 [1] TAG=ALID>
  <A [N] TAG=ALTX>
>.
Door_Closed: S5F1 W
<L [3]
  <B 0x00 TAG=ALCD>
  <U4 [1] TAG=ALID>
  <A [N] TAG=ALTX>
>.

* One name, two formats: a U1 state or a text state.
Status: S1F4 <U1 [1] TAG=STATE>.
Status: S1F4 <A [N] TAG=STATE_TEXT>.
