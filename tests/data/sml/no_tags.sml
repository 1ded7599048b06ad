* Nothing but literal values.
Are_You_There: S1F1 W.
Model: S1F2 <L [2] <A "ETCH-1"> <A "1.0.3">>.
