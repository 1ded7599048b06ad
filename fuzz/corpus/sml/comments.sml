S1F1 /* block
comment */ W.
S2F1 <A "café">.
"S3F1" <F4 -1.5e+2 -> .
