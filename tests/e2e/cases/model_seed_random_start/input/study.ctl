/* Random start values from a fixed seed: every run gives the same files. */
INFILE study.dat;
INPUT ID I1 I2 I3 I4 I5 I6 I7 REGION;
INTERNAL I1 I2 I3 I4 I5 I6 I7;
EXTERNAL REGION;
PROFILES 3;
INLAMBDA RANDOM;
INGAMMA RANDOM;
SEED 20261224;
