INFILE survey.dat;
INPUT ID A B C;
INTERNAL A B C;
PROFILES 2;
INGAMMA start.gam;
INLAMBDA start.lam;
