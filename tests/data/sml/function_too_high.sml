Fine: S1F1.
Too_High: S1F256.
