* Strings end at the quote that closes them; quotes inside stay.
S1F2 <L <A "MDLN"> <A "REV">>.
'Are you there' : S1F1 W <L <A "say "hi" now"> <A 'it's' TAG="Name"> <A "">>.
Units: S2F15 <L <A "Â°C"> <A "°F"> <A "x" tag = T>>.
Wide: S6F11 W <L <U4 3000000000 4294967295 0xFFFFFFFF> <I4 -2147483648> <I1 -128 0x80> <I2 0xFFFF>
  <U1 [2147483647]> <F4 1 -3 0x10> <F8 99999999999999999999> <BOOLEAN TRUE> <BOOLEAN false>>.
"Host" E->H.
EVERY 4294967295 SEND "Are you there".
IF "Are you there" ("Flag" = <BOOLEAN [1] True>) S1F2.
