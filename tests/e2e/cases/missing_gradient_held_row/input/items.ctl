/* Five-point items whose middle answer 3 and empty fields are missing:
   3 keeps its level (of weight 0) between 2 and 4, in the tables and in
   the start file; the second row of item Q2 is held at its start values. */
INFILE items.dat;
INPUT ID Q1 Q2 Q3 Q4;
INTERNAL Q1 Q2 Q3 Q4;
PROFILES 2;
MISSING -1 3;
INLAMBDA start.lam;
GRADIENT;
