* Formats tried one after the other for the same message.

* A list of two U1: the first names its first member X, but wants 9 as the
* second; the next takes any list of two and names nothing.
Exact_Pair: S3F1 <L [2] <U1 [1] TAG=X> <U1 9>>.
Any_Pair: S3F1 <L [2]>.
