/* Gradient scores from pure-type-I probabilities: once the probabilities are
   fitted, the cells of the lowest level answer with probability 1 and their
   gradient has not vanished; each such cell ends after one iteration. */
INFILE study.dat;
INPUT ID I1;
INTERNAL I1;
PROFILES 2;
INLAMBDA PURE1;
GAMMAFIT GRADIENT;
