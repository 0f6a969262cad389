/* The control file named with a quote. */
INFILE study.dat;
INPUT ID I1 I2 I3 I4 I5 I6;
INTERNAL I1 I2 I3 I4 I5 I6;
PROFILES 2;
INLAMBDA start.lam;
