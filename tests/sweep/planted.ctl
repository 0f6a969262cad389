/* Three planted pure types; the sweep tests choose K. */
INFILE planted.dat;
INPUT ID Q1 Q2 Q3 Q4 Q5 Q6 Q7 Q8 Q9 Q10 Q11 Q12;
INTERNAL Q1 Q2 Q3 Q4 Q5 Q6 Q7 Q8 Q9 Q10 Q11 Q12;
PROFILES 3;
RECORDS 300;
GRADIENT;
