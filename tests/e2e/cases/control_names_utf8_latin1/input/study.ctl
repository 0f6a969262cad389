/* Names in UTF-8 (GrÃ¶ÃŸe, Ã‚ge) and in Latin-1 (Qé, Gewächt) are whole words: the planted study of
   fit_k2_fixed_fixed under other names gives its results. */
INFILE study.dat;
INPUT ID GrÃ¶ÃŸe Ã‚ge sex Q4 Qé Gewächt;
INTERNAL GRÃ¶ÃŸE Ã‚GE SEX q4
         qé gewächt;
PROFILES 2;
INLAMBDA start.lam;
