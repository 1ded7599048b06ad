Too_High: S128F1 W.
