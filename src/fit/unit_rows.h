// Rows of floats that stand for shares of 1 (a cell's scores, a probability
// row) stored so that their sum is as close to 1 as floats allow.
//
// Each float of a row divided by its sum is off by up to half a unit of its
// last place, so the row's sum is off 1 by a few of those units. The
// log-likelihood follows such an error at first order (at an EM step's
// point its derivative along the sum of a row is the row's expected count):
// on a study of thousands of records some 1e-5 to 1e-4, more than an EM
// step gains near the maximum. Moving mass within a row costs only at second
// order there, by the square of the relative change of the entry that moves.
// So the error of the sum is put into the one entry that leaves the smallest
// error (the float of a small entry has the finest unit), of those the
// largest (whose relative change is least).
#pragma once

namespace fit {

// Twice at most: r = 1 - the double sum of row[0..n-1] in order; when r is 0
// the row stands. Otherwise, over the entries x above 2 |r| in order, the
// error left by x' = the float of x + r (in double) is |r - (x' - x)|; the
// entry with the smallest error left, the largest of equal ones, the first
// of equal ones, is set to its x' (if it leaves an error below |r|).
void settle_unit_row(float* row, int n);

}  // namespace fit
