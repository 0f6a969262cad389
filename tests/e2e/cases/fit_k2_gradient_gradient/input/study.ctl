/* Planted model, two pure types: gradient scores, gradient probabilities. */
INFILE study.dat;
INPUT ID I1 I2 I3 I4 I5 I6;
INTERNAL I1 I2 I3 I4 I5 I6;
PROFILES 2;
INLAMBDA start.lam;
GAMMAFIT GRADIENT;
LAMBDAFIT GRADIENT;
