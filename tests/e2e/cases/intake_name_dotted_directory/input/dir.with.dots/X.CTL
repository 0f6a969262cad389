INFILE dir.with.dots/x.dat;
INPUT ID A B C;
INTERNAL A B C;
PROFILES 2;
