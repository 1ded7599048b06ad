* Stream and function numbers at the edges of a message header.
Lowest: S0F0.
Highest: S127F255 W.
