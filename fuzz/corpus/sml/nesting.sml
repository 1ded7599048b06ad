S1F1 <L <L <L <U1 1>> <L [0]>> <U1 2>>.
S1F2 <A "a" "b" TAG=x>.
