* Lists as engineers write them.

* A variable list shows its members as an example; the first is the
* template of every element.
Rows: S1F3 W
<L [N] TAG=ROWS
  <U4 [1] TAG=SVID>
  <U4 [1] TAG=SVID>
  <U4 [1] TAG=SVID>
>.

* A fixed list whose own tag comes after its members' tags.
Pair: S2F33 W
<L [2] TAG=PAIR
  <U1 [1] TAG=LEFT>
  <U1 [1] TAG=RIGHT>
>.

* Tag bound twice: the first definition stays.
Again: S2F35 W <A [10] TAG=LEFT>.

* A message without items and one without a name of its own.
S9F9.
