* Tags that applications write and read.
Values: S1F4
<L [2]
  <U1 [1] TAG=VALUE>
  <U2 [3] TAG=TRIPLE>
>.

* Any number of bytes.
Bytes: S1F6 <U1 [N] TAG=ANY>.
