/* The run continues from its own last probabilities: the start file is the
   result file this run replaces. */
INFILE survey.dat;
INPUT ID A B C X;
INTERNAL A B C;
EXTERNAL X;
PROFILES 2;
INLAMBDA survey.lam;
